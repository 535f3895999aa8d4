// The permission queries of the identity store on a tree of 10,000 user nodes and 1,000 domain
// nodes, beside pgbench running the same statement, against one server in one run
// (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL: a URL of a database whose user may create databases):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:32432/postgres?sslmode=disable build/bench/identity_bench
//
// The world: 900 domains in 100 domain groups (1 + 100 + 900 domain nodes), 9,000 users in 1,000
// user groups (1 + 1,000 + 9,000 user nodes); every user group holds a policy on one domain
// group, every third user a policy of its own on one domain, and the direct policies of all of
// them. The query plan of the one-permission check is printed to standard error at the start.
// The domain lists by a user's rights run on the same world, beside pgbench sending the list of
// the topmost domains of a user's policies.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/store/postgres/init.h"
#include "cloud/util/paging.h"
#include "common/pg/pool.h"
#include "support/pg_server.h"

namespace bench {
namespace {

// These two must agree with the literals in kWorld (users 1 to 9000, domains 1 to 900) and in the
// pgbench scripts: the benchmarks draw ids from 1 up to them, and an id past the loaded range
// would measure a query that finds nothing.
constexpr int kUsers = 9000;
constexpr int kDomains = 900;

// The order of the statements matters: policies join the nodes, and direct_policies join both.
// Role 'operator' is read but not inserted, so it must exist already. Integer division puts nine
// in a group: user 10 gets (10 - 1) / 9 + 1 = 2, path 1.2.u10. User 3 holds its group's policy on
// domain group 1 and its own on domain 3 * 7 % 900 + 1 = 22. The direct policies come to 1,000 * 9
// * 9 + 3,000 = 84,000 rows. The setval moves the sequence past the ids given by hand; ANALYZE
// gives the planner statistics of the loaded tables.
const char* kWorld = R"SQL(
INSERT INTO role_nodes (path, name, permissions) VALUES ('1.1.1', 'viewer', '"viewWebClient"=>""');
INSERT INTO domain (id, create_time, name, mm_size) SELECT d, now(), 'domain ' || d, 0 FROM generate_series(1, 900) d;
INSERT INTO domain_nodes (path, name) SELECT ('1.' || g)::ltree, 'group ' || g FROM generate_series(1, 100) g;
INSERT INTO domain_nodes (path, name, domain_id)
  SELECT ('1.' || ((d - 1) / 9 + 1) || '.d' || d)::ltree, 'domain ' || d, d FROM generate_series(1, 900) d;
INSERT INTO users (id, name, password, email, zn_password, locale)
  SELECT u, 'user ' || u, 'h', 'user' || u || '@example.com', '', 'en' FROM generate_series(1, 9000) u;
SELECT setval('users_id_seq', 100000);
INSERT INTO user_nodes (path, name) SELECT ('1.' || g)::ltree, 'group ' || g FROM generate_series(1, 1000) g;
INSERT INTO user_nodes (path, name, user_id)
  SELECT ('1.' || ((u - 1) / 9 + 1) || '.u' || u)::ltree, 'user ' || u, u FROM generate_series(1, 9000) u;
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  SELECT un.id, dn.id, (SELECT id FROM role_nodes WHERE name = 'operator'), un.path, dn.path, now() - interval '1 day'
  FROM generate_series(1, 1000) g
  JOIN user_nodes un ON un.path = ('1.' || g)::ltree
  JOIN domain_nodes dn ON dn.path = ('1.' || ((g - 1) % 100 + 1))::ltree;
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  SELECT un.id, dn.id, (SELECT id FROM role_nodes WHERE name = 'viewer'), un.path, dn.path, now() - interval '1 day'
  FROM user_nodes un JOIN domain_nodes dn ON dn.domain_id = (un.user_id * 7) % 900 + 1
  WHERE un.user_id % 3 = 0;
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
  SELECT p.id, un.user_id, dn.domain_id, p.tree_roles_id FROM policies p
  JOIN user_nodes un ON un.path <@ p.user_node_path AND un.user_id IS NOT NULL
  JOIN domain_nodes dn ON dn.path <@ p.domain_node_path AND dn.domain_id IS NOT NULL;
ANALYZE;
)SQL";

// The one-permission check as pgbench sends it, with the time bound as the store binds it.
const char* kPgbenchScript = R"(\set u random(1, 9000)
\set n random(2, 1001)
SELECT COALESCE(bool_or(rn.permissions ? 'viewWebClient'), false) FROM policies p JOIN role_nodes rn ON rn.id = p.tree_roles_id WHERE rn.history_time IS NULL AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.id = :n) AND ARRAY(SELECT un.path FROM user_nodes un WHERE un.user_id = :u AND un.history_time IS NULL) <@ p.user_node_path AND p.from_time <= now() AND (p.to_time IS NULL OR p.to_time > now());
)";

// The topmost domains of a user's policies (the statement of ListUserDomainsIfHasPolicy).
const char* kPgbenchUserDomainsScript = R"(\set u random(1, 9000)
WITH pn AS (SELECT DISTINCT dn.id, dn.path, dn.domain_id FROM policies p JOIN user_nodes un ON un.path <@ p.user_node_path AND un.history_time IS NULL JOIN domain_nodes dn ON dn.id = p.tree_domains_id AND dn.history_time IS NULL WHERE un.user_id = :u AND p.from_time <= now() AND (p.to_time IS NULL OR p.to_time > now())) SELECT d.*, pn.id AS domain_node_id FROM pn JOIN domain d ON d.id = pn.domain_id WHERE d.history_time IS NULL AND NOT EXISTS (SELECT 1 FROM pn o WHERE o.id <> pn.id AND pn.path <@ o.path) ORDER BY d.name;
)";

// The order of the members counts: url refers into db, so db is declared first. The process id in
// the names keeps two runs at once from sharing a database or a script file.
struct Setup {
  RunDatabase db{fmt::format("zc_identity_bench_{}", ::getpid())};
  const std::string& url = db.URL();
  std::string script = fmt::format("/tmp/zc_identity_bench_{}.sql", ::getpid());
  std::string listScript = fmt::format("/tmp/zc_identity_bench_{}_lists.sql", ::getpid());
  std::shared_ptr<zc::store::Store> store;
  // Ids of domain_nodes rows, groups as well as domains; not to be mixed up with the domain ids
  // that ListUserDomainsPermissions takes.
  std::vector<int64_t> domainNodes;

  // The store is opened before the world is loaded, since kWorld creates no tables; the node ids
  // and the plan are read after the load.
  Setup() {
    zc::cloud::config::DbEnv env;
    env.URL = url;
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 16;
    auto s = zc::store::InitPostgresStore(env, std::string(64, 'e'), zc::log::StandardLogger());
    // Must is given an empty error on success; the next line dereferences s, so it relies on Must
    // not returning after a failure.
    Must(s ? zc::Error() : s.error(), "open store");
    store = *s;
    auto runner = store->GetRunnerDB();
    Must(runner.ExecScript(kWorld), "world");
    // Node 1 is left out, as in the pgbench script, whose random(2, 1001) spans 1,000 values for
    // the 1,000 domain nodes the world adds.
    domainNodes = *runner.Select<int64_t>(zc::pg::Statement::Dynamic("SELECT id FROM domain_nodes WHERE id > 1"));
    // One row of four subqueries, read into the tuple by position. The world itself adds 10,000
    // user nodes, 1,000 domain nodes and 4,000 policies, so smaller numbers on standard error mean
    // an incomplete load.
    auto counts = *runner.Get<std::tuple<int64_t, int64_t, int64_t, int64_t>>(zc::pg::Statement::Dynamic(
        "SELECT (SELECT count(*) FROM user_nodes), (SELECT count(*) FROM domain_nodes), "
        "(SELECT count(*) FROM policies), (SELECT count(*) FROM direct_policies)"));
    std::fprintf(stderr, "user nodes %ld, domain nodes %ld, policies %ld, direct policies %ld\n",
                 std::get<0>(counts), std::get<1>(counts), std::get<2>(counts), std::get<3>(counts));
    // ANALYZE runs the query for real. User 4242 is divisible by 3 and so has both kinds of
    // policy: its group 472 on domain group 72, and its own on domain 895. The ids are literals
    // here while pgbench sends parameters, so a generic plan of the prepared statement may differ.
    auto plan = runner.Select<std::string>(zc::pg::Statement::Dynamic(
        "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY ON) "
        "SELECT COALESCE(bool_or(rn.permissions ? 'viewWebClient'), false) FROM policies p "
        "JOIN role_nodes rn ON rn.id = p.tree_roles_id WHERE rn.history_time IS NULL "
        "AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.id = 500) "
        "AND ARRAY(SELECT un.path FROM user_nodes un WHERE un.user_id = 4242 AND un.history_time IS NULL) "
        "<@ p.user_node_path "
        "AND p.from_time <= now() AND (p.to_time IS NULL OR p.to_time > now())"));
    Must(plan ? zc::Error() : plan.error(), "explain");
    for (const auto& line : *plan) std::fprintf(stderr, "  %s\n", line.c_str());
    // pgbench takes its statements from a file, so both texts are on disk before RunPgbench passes
    // a path to -f.
    for (auto [path, text] : {std::pair{&script, kPgbenchScript}, std::pair{&listScript, kPgbenchUserDomainsScript}}) {
      FILE* f = std::fopen(path->c_str(), "w");
      std::fputs(text, f);
      std::fclose(f);
    }
  }
  // The store is released here, before the members are destroyed and db goes last; PostgreSQL
  // refuses a plain DROP DATABASE while sessions are still connected.
  ~Setup() {
    std::remove(script.c_str());
    std::remove(listScript.c_str());
    store.reset();
  }
};

// Built on the first call and shared by all benchmarks. In a full run that call is the argument of
// the first pgbench benchmark, evaluated before its timed loop, so loading the world is not
// measured.
Setup& S() {
  static Setup s;
  return s;
}

// pgbench sending a script, prepared, one client, for five seconds; its average latency.
void RunPgbench(benchmark::State& state, const std::string& script, const char* counter) {
  double latency_ms = 0;
  for (auto _ : state) {
    // The -n flag skips the vacuum of pgbench's standard tables, which this world does not create.
    // The quotes keep the shell from interpreting the URL, and 2>&1 brings pgbench's error text
    // into out, where the skip message below can show it.
    auto out = Run(fmt::format("pgbench -n -M prepared -c 1 -j 1 -T 5 -f {} '{}' 2>&1", script, S().url));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("latency average = ([0-9.]+) ms"))) {
      state.SkipWithError(out.c_str());
      break;
    }
    // A line "latency average = 0.412 ms" yields 0.412. Each pass overwrites the last, which suits
    // the single iteration both callers register.
    latency_ms = std::stod(m[1]);
  }
  // This counter is the figure to compare with the store's benchmarks; the benchmark's own time is
  // that of the whole pgbench run, about five seconds.
  state.counters[counter] = latency_ms;
}

// Anchor: pgbench sending the same check.
void BM_PgbenchPermissionCheck(benchmark::State& state) { RunPgbench(state, S().script, "ms_per_check"); }
// One iteration is already a full pgbench run. Real time is used because the work happens in other
// processes and hardly shows in this one's CPU time.
BENCHMARK(BM_PgbenchPermissionCheck)->Iterations(1)->UseRealTime();

// Anchor: pgbench sending the list of a user's topmost domains.
void BM_PgbenchUserDomains(benchmark::State& state) { RunPgbench(state, S().listScript, "ms_per_list"); }
BENCHMARK(BM_PgbenchUserDomains)->Iterations(1)->UseRealTime();

// Only the ID is filled in, so the store calls measured here must need nothing else of the user.
// The generator is taken by reference so that each call advances it.
zc::model::User RandomUser(std::mt19937& rng) {
  zc::model::User u;
  u.ID = std::uniform_int_distribution<int64_t>(1, kUsers)(rng);
  return u;
}

void BM_IsUserHasPermInDomainNode(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  // A fixed seed, different in each benchmark, repeats the same draws from run to run of one
  // build.
  std::mt19937 rng(7);
  // The list must not be empty: size() - 1 is unsigned and would wrap around.
  std::uniform_int_distribution<size_t> node(0, s.domainNodes.size() - 1);
  int64_t granted = 0;
  for (auto _ : state) {
    auto ok = s.store->IsUserHasPermInDomainNode(*ctx, RandomUser(rng), s.domainNodes[node(rng)], "viewWebClient");
    if (!ok) {
      state.SkipWithError(ok.error().Message().c_str());
      break;
    }
    granted += *ok;
  }
  // By the world's policies a user reaches its domain group's node, the nine domains below it and
  // at most one more, 11 of 1,000 nodes, so the share should stay near or below 0.011.
  state.counters["granted_share"] = static_cast<double>(granted) / static_cast<double>(state.iterations());
}
// The thread mostly waits for the server, so real time is what counts; three seconds at least
// steady the mean.
BENCHMARK(BM_IsUserHasPermInDomainNode)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_ListUserDomainNodePermissions(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(8);
  std::uniform_int_distribution<size_t> node(0, s.domainNodes.size() - 1);
  for (auto _ : state) {
    auto perms = s.store->ListUserDomainNodePermissions(*ctx, RandomUser(rng), s.domainNodes[node(rng)]);
    if (!perms) {
      state.SkipWithError(perms.error().Message().c_str());
      break;
    }
    // An empty optional is a valid answer, unlike the error handled above.
    benchmark::DoNotOptimize(perms->has_value());
  }
}
BENCHMARK(BM_ListUserDomainNodePermissions)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// Twenty domains of one user from the direct policies.
void BM_ListUserDomainsPermissions(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(9);
  std::uniform_int_distribution<int64_t> domain(1, kDomains);
  for (auto _ : state) {
    // Twenty domain ids drawn with replacement, so a list may hold the same id twice.
    std::vector<int64_t> ids(20);
    for (auto& id : ids) id = domain(rng);
    auto perms = s.store->ListUserDomainsPermissions(*ctx, RandomUser(rng), ids);
    if (!perms) {
      state.SkipWithError(perms.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ListUserDomainsPermissions)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_GetGlobalRolePermissionsByUser(benchmark::State& state) {
  auto& s = S();
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(10);
  for (auto _ : state) {
    auto perms = s.store->GetGlobalRolePermissionsByUser(*ctx, RandomUser(rng).ID);
    if (!perms) {
      state.SkipWithError(perms.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_GetGlobalRolePermissionsByUser)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// The domain lists of a user's rights, each one call with a random user.
template <class F>
void ListBench(benchmark::State& state, uint32_t seed, F&& list) {
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  std::mt19937 rng(seed);
  size_t rows = 0;
  for (auto _ : state) {
    // The callable must return something that tests false on failure, with error(), and otherwise
    // has size().
    auto got = list(*ctx, RandomUser(rng));
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    rows += got->size();
  }
  // The mean length of the lists puts the time per call in proportion, since a call returning more
  // rows has more to fetch.
  state.counters["rows_per_list"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// A policy on a domain group gives no row by the pgbench form of this statement, as a group node
// has no domain_id. User 3 gets domain 22 alone and user 1 nothing, so rows_per_list should be
// about a third at most.
void BM_ListUserDomainsIfHasPolicy(benchmark::State& state) {
  ListBench(state, 11, [](auto& ctx, const auto& u) { return S().store->ListUserDomainsIfHasPolicy(ctx, u); });
}
BENCHMARK(BM_ListUserDomainsIfHasPolicy)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_ListAllDomainsByUser(benchmark::State& state) {
  ListBench(state, 12, [](auto& ctx, const auto& u) { return S().store->ListAllDomainsByUser(ctx, u); });
}
BENCHMARK(BM_ListAllDomainsByUser)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_ListUserDomainGroupsIfHasPolicy(benchmark::State& state) {
  ListBench(state, 13, [](auto& ctx, const auto& u) { return S().store->ListUserDomainGroupsIfHasPolicy(ctx, u); });
}
BENCHMARK(BM_ListUserDomainGroupsIfHasPolicy)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// The first page of 20 of a user's domains by direct policies.
void BM_ListDomains(benchmark::State& state) {
  zc::util::ListPageParamsImpl page;
  // Through direct policies a user has nine domains from its group and at most one of its own, so
  // one page of 20 holds them all.
  page.SetLimit(20);
  page.SetOffset(0);
  // ListBench needs size(), so the page is turned into a vector of Count zeros; rows_per_list is
  // then the mean of Count. The error is wrapped anew because the two result types differ.
  ListBench(state, 14, [&](auto& ctx, const auto& u) -> zc::Result<std::vector<int64_t>> {
    auto got = S().store->ListDomains(ctx, {}, u, page);
    if (!got) return zc::Fail(got.error());
    return std::vector<int64_t>(static_cast<size_t>(got->Count));
  });
}
BENCHMARK(BM_ListDomains)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

}  // namespace
}  // namespace bench
