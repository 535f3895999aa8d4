// The domain permission checks of the access-control service beside the store's permission
// queries alone, in one run against one server (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL: a URL of a
// database whose user may create databases):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:32432/postgres?sslmode=disable nice build/bench/access_bench
//
// The world: 9,900 domains in 100 domain groups (10,001 domain nodes); 2,000 other users in 20 user
// groups, each group holding policies on two domain groups and each user one on a domain; and the
// user of the checks with 50 policies: 25 on domain groups, 25 on single domains of other groups
// (2,525 direct policies of his own). Each check asks about a random domain (or its node), of
// which about half lie within the user's reach; the service and the store see the same sequence.
#include <unistd.h>

#include <cstdio>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "support/pg_server.h"

namespace bench {
namespace {

constexpr int kGroups = 100;
constexpr int kPerGroup = 99;
constexpr int kDomains = kGroups * kPerGroup;
constexpr int64_t kChecked = 1;  // the user of the checks

const char* kWorld = R"SQL(
INSERT INTO role_nodes (path, name, permissions) VALUES ('1.1.1', 'viewer', '"viewWebClient"=>"", "viewCameras"=>""');
INSERT INTO domain (id, create_time, name, mm_size) SELECT d, now(), 'domain ' || d, 0 FROM generate_series(1, 9900) d;
INSERT INTO domain_nodes (path, name) SELECT ('1.' || g)::ltree, 'group ' || g FROM generate_series(1, 100) g;
INSERT INTO domain_nodes (path, name, domain_id)
  SELECT ('1.' || ((d - 1) / 99 + 1) || '.d' || d)::ltree, 'domain ' || d, d FROM generate_series(1, 9900) d;
INSERT INTO users (id, name, password, email, zn_password, locale)
  SELECT u, 'user ' || u, 'h', 'user' || u || '@example.com', '', 'en' FROM generate_series(1, 2001) u;
SELECT setval('users_id_seq', 100000);
INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u1', 'checked', 1);
INSERT INTO user_nodes (path, name) SELECT ('1.' || g)::ltree, 'group ' || g FROM generate_series(1, 20) g;
INSERT INTO user_nodes (path, name, user_id)
  SELECT ('1.' || ((u - 2) / 100 + 1) || '.u' || u)::ltree, 'user ' || u, u FROM generate_series(2, 2001) u;
-- The checked user: 25 domain groups, then one domain in each of 25 other groups.
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  SELECT un.id, dn.id, (SELECT id FROM role_nodes WHERE name = 'viewer'), un.path, dn.path, now() - interval '1 day'
  FROM user_nodes un, domain_nodes dn WHERE un.user_id = 1 AND (dn.path IN (SELECT ('1.' || g)::ltree
    FROM generate_series(1, 25) g) OR dn.domain_id IN (SELECT (g - 1) * 99 + 7 FROM generate_series(26, 50) g));
-- Everybody else: each user group on two domain groups, each user on one domain.
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  SELECT un.id, dn.id, (SELECT id FROM role_nodes WHERE name = 'operator'), un.path, dn.path, now() - interval '1 day'
  FROM user_nodes un JOIN domain_nodes dn ON dn.path IN (('1.' || subpath(un.path, 1)::text)::ltree,
    ('1.' || (50 + subpath(un.path, 1)::text::int))::ltree)
  WHERE un.user_id IS NULL AND nlevel(un.path) = 2;
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  SELECT un.id, dn.id, (SELECT id FROM role_nodes WHERE name = 'viewer'), un.path, dn.path, now() - interval '1 day'
  FROM user_nodes un JOIN domain_nodes dn ON dn.domain_id = (un.user_id * 37) % 9900 + 1 WHERE un.user_id > 1;
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
  SELECT DISTINCT ON (p.id, un.user_id, dn.domain_id) p.id, un.user_id, dn.domain_id, p.tree_roles_id FROM policies p
  JOIN user_nodes un ON un.path <@ p.user_node_path AND un.user_id IS NOT NULL
  JOIN domain_nodes dn ON dn.path <@ p.domain_node_path AND dn.domain_id IS NOT NULL;
ANALYZE;
)SQL";

struct Setup {
  RunDatabase db{fmt::format("zc_access_bench_{}", ::getpid())};
  std::shared_ptr<zc::store::Store> store;
  std::shared_ptr<zc::services::domainperms::Service> perms;
  zc::model::User user;
  std::vector<int64_t> leafOf;  // domain id -> its node id
  std::vector<int64_t> reached;  // the nodes the user's tree view shows: his policies' nodes and below

  Setup() {
    zc::cloud::config::DbEnv env;
    env.URL = db.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 16;
    auto s = zc::store::InitPostgresStore(env, std::string(64, 'e'), zc::log::StandardLogger());
    Must(s ? zc::Error() : s.error(), "open store");
    store = *s;
    auto runner = store->GetRunnerDB();
    Must(runner.ExecScript(kWorld), "world");
    auto global = zc::services::globalperms::Service::New({.Store = store});
    auto d = zc::services::domainperms::Service::New({.Store = store, .GlobalPerms = *global});
    perms = *d;
    user.ID = kChecked;
    leafOf.assign(kDomains + 1, 0);
    auto leaves = *runner.Select<std::tuple<int64_t, int64_t>>(
        zc::pg::Statement::Dynamic("SELECT domain_id, id FROM domain_nodes WHERE domain_id IS NOT NULL"));
    for (auto [domain, node] : leaves) leafOf[domain] = node;
    reached = *runner.Select<int64_t>(zc::pg::Statement::Dynamic(
        "SELECT dn.id FROM domain_nodes dn WHERE dn.path <@ ARRAY(SELECT p.domain_node_path FROM policies p "
        "JOIN user_nodes un ON un.id = p.tree_users_id WHERE un.user_id = 1) ORDER BY dn.path"));
    std::fprintf(stderr, "nodes of the user's tree view %zu\n", reached.size());
    auto counts = *runner.Get<std::tuple<int64_t, int64_t, int64_t, int64_t>>(zc::pg::Statement::Dynamic(
        "SELECT (SELECT count(*) FROM domain_nodes), (SELECT count(*) FROM policies WHERE tree_users_id = "
        "(SELECT id FROM user_nodes WHERE user_id = 1)), (SELECT count(*) FROM direct_policies WHERE user_id = 1), "
        "(SELECT count(*) FROM direct_policies)"));
    std::fprintf(stderr, "domain nodes %ld, policies of the checked user %ld, his direct policies %ld (of %ld)\n",
                 std::get<0>(counts), std::get<1>(counts), std::get<2>(counts), std::get<3>(counts));
    // The plans of the two statements as the store sends them (prepared, so generic plans count).
    for (const char* q : {
             "PREPARE d(bigint, bigint[], timestamptz) AS SELECT dp.domain_id, rn.permissions FROM direct_policies dp "
             "JOIN role_nodes rn ON rn.id = dp.role_id JOIN policies p ON p.id = dp.policy_id WHERE dp.user_id = $1 "
             "AND dp.domain_id = ANY($2) AND rn.history_time IS NULL AND rn.permissions IS NOT NULL "
             "AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3)",
             "PREPARE n(bigint, bigint, timestamptz, text) AS SELECT COALESCE(bool_or(rn.permissions ? $4), false) "
             "FROM policies p JOIN role_nodes rn ON rn.id = p.tree_roles_id WHERE rn.history_time IS NULL "
             "AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.id = $2) "
             "AND ARRAY(SELECT un.path FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL) "
             "<@ p.user_node_path AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3)"}) {
      Must(runner.ExecScript(q), "prepare");
    }
    auto plan = runner.Select<std::string>(zc::pg::Statement::Dynamic(
        "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY ON) EXECUTE d(1, '{123}', now())"));
    Must(plan ? zc::Error() : plan.error(), "explain");
    for (const auto& line : *plan) std::fprintf(stderr, "  %s\n", line.c_str());
    plan = runner.Select<std::string>(zc::pg::Statement::Dynamic(
        "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY ON) EXECUTE n(1, 500, now(), 'viewWebClient')"));
    Must(plan ? zc::Error() : plan.error(), "explain");
    for (const auto& line : *plan) std::fprintf(stderr, "  %s\n", line.c_str());
    // Warm the server's caches and the pool's prepared statements before anything is timed.
    auto ctx = zc::appcontext::NewAppContext(zc::Context());
    for (int64_t d = 1; d <= kDomains; d += 3) {
      (void)store->ListUserDomainsPermissions(*ctx, user, {d});
      (void)store->IsUserHasPermInDomainNode(*ctx, user, leafOf[d], "viewWebClient");
    }
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// The domains asked about: alternately one in the user's reach (groups 1 to 25) and one anywhere.
int64_t NextDomain(std::mt19937& rng, int64_t i) {
  if (i % 2 == 0) return std::uniform_int_distribution<int64_t>(1, 25 * kPerGroup)(rng);
  return std::uniform_int_distribution<int64_t>(1, kDomains)(rng);
}

// Anchor: the store's per-domain permission query alone.
void BM_StoreDomainPermissionsQuery(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(11);
  int64_t i = 0, granted = 0;
  for (auto _ : state) {
    const int64_t domain = NextDomain(rng, i++);
    auto got = s.store->ListUserDomainsPermissions(*ctx, s.user, {domain});
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    granted += (*got)->contains(domain);
  }
  state.counters["granted_share"] = static_cast<double>(granted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreDomainPermissionsQuery)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// The whole check through the service, refusals included.
void BM_ServiceCheckPermInDomain(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(11);
  int64_t i = 0, granted = 0;
  for (auto _ : state) {
    granted += !s.perms->CheckPermInDomain(*ctx, NextDomain(rng, i++), s.user, "viewWebClient");
  }
  state.counters["granted_share"] = static_cast<double>(granted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServiceCheckPermInDomain)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// Anchor: the store's per-node permission query alone.
void BM_StoreNodePermissionQuery(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(12);
  int64_t i = 0;
  for (auto _ : state) {
    auto got = s.store->IsUserHasPermInDomainNode(*ctx, s.user, s.leafOf[NextDomain(rng, i++)], "viewWebClient");
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*got);
  }
}
BENCHMARK(BM_StoreNodePermissionQuery)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_ServiceCheckPermInDomainNode(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(12);
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.perms->CheckPermInDomainNode(*ctx, s.leafOf[NextDomain(rng, i++)], s.user, "viewWebClient"));
  }
}
BENCHMARK(BM_ServiceCheckPermInDomainNode)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// The user's permissions on every node of his tree view: one statement per node (as the tree views
// read them before) beside one statement for all.
void BM_TreeViewPermissionsNodeByNode(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  for (auto _ : state) {
    int64_t held = 0;
    for (int64_t node : s.reached) {
      auto got = s.store->ListUserDomainNodePermissions(*ctx, s.user, node);
      if (!got) {
        state.SkipWithError(got.error().Message().c_str());
        return;
      }
      held += got->has_value();
    }
    benchmark::DoNotOptimize(held);
  }
  state.counters["nodes"] = static_cast<double>(s.reached.size());
}
BENCHMARK(BM_TreeViewPermissionsNodeByNode)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_TreeViewPermissionsInOneRead(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  for (auto _ : state) {
    auto got = s.perms->ListUserDomainNodesPerms(*ctx, s.reached, s.user);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->size());
  }
  state.counters["nodes"] = static_cast<double>(s.reached.size());
}
BENCHMARK(BM_TreeViewPermissionsInOneRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
