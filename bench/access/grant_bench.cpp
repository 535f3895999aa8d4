// A grant to a group of the user tree over the whole domain tree, as POST /policies makes it in
// its transaction (the policy in force closed, the snapshots of the domains' VMS roles before and
// after, the new policy with its direct policies, the role-sync records of every user and domain
// it reaches), rolled back after each run. One server (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:32432/postgres?sslmode=disable nice build/bench/access_grant_bench
//
// The world, as an installation of many tenants has it: 203 domains in 20 folders of the domain
// tree (three at its root), 3,004 users, each an operator of one domain, and a group of 400 of them
// in the user tree. The grant gives that group (argument 5000: 81,200 user and domain pairs), or the
// root of the user tree (argument 1: every user, 609,812 pairs), the operator role on the root of
// the domain tree.
#include <unistd.h>

#include <cstdio>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/domainrole/shared.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "support/pg_server.h"

namespace bench {
namespace {


const char* kWorld = R"SQL(
INSERT INTO domain (id, create_time, name, mm_size) SELECT d, now(), 'Tenant ' || d, 0 FROM generate_series(1, 203) d;
INSERT INTO domain_nodes (path, name) SELECT ('1.' || f)::ltree, 'folder ' || f FROM generate_series(1, 20) f;
INSERT INTO domain_nodes (path, name, domain_id)
  SELECT (CASE WHEN d <= 3 THEN '1.d' || d ELSE '1.' || (d % 20 + 1) || '.d' || d END)::ltree, 'Tenant ' || d, d
  FROM generate_series(1, 203) d;
INSERT INTO users (id, name, password, email, zn_password, locale)
  SELECT u, 'user ' || u, 'h', 'user' || u || '@example.com', '', 'en' FROM generate_series(1, 3004) u;
SELECT setval('users_id_seq', 100000);
INSERT INTO user_nodes (id, path, name) VALUES (5000, '1.5000', 'Big team');
INSERT INTO user_nodes (path, name, user_id)
  SELECT (CASE WHEN u <= 400 THEN '1.5000.u' || u ELSE '1.u' || u END)::ltree, 'user ' || u, u
  FROM generate_series(1, 3004) u;
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  SELECT un.id, dn.id, (SELECT id FROM role_nodes WHERE name = 'operator'), un.path, dn.path, now() - interval '1 day'
  FROM user_nodes un JOIN domain_nodes dn ON dn.domain_id = un.user_id % 203 + 1 WHERE un.user_id IS NOT NULL;
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
  SELECT p.id, un.user_id, dn.domain_id, p.tree_roles_id FROM policies p
  JOIN user_nodes un ON un.id = p.tree_users_id JOIN domain_nodes dn ON dn.id = p.tree_domains_id;
INSERT INTO vms_role_names (domain_id, name) SELECT d, 'operator' FROM generate_series(1, 203) d;
ANALYZE;
)SQL";

struct Setup {
  RunDatabase db{fmt::format("zc_grant_bench_{}", ::getpid())};
  std::shared_ptr<zc::store::Store> store;
  std::map<int64_t, zc::model::domainroles::UserNode> granted;  // by node id: the group, the root
  zc::model::domainroles::DomainNode root;
  int64_t role = 0;

  Setup() {
    zc::cloud::config::DbEnv env;
    env.URL = db.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 8;
    auto s = zc::store::InitPostgresStore(env, std::string(64, 'e'), zc::log::StandardLogger());
    Must(s ? zc::Error() : s.error(), "open store");
    store = *s;
    auto runner = store->GetRunnerDB();
    Must(runner.ExecScript(kWorld), "world");
    auto ctx = zc::appcontext::NewAppContext(zc::Context());
    zc::store::RolePQStore roles(*store);
    for (int64_t id : {int64_t{5000}, int64_t{1}}) {
      auto g = roles.FindUserNodeByID(*ctx, id);
      Must(g ? zc::Error() : g.error(), "user node");
      granted[id] = *g;
    }
    auto r = roles.FindDomainNodeByID(*ctx, 1);
    Must(r ? zc::Error() : r.error(), "domain root");
    root = *r;
    role = *runner.Get<int64_t>(zc::pg::Statement::Dynamic("SELECT id FROM role_nodes WHERE name = 'operator'"));
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_GrantOverDomainRoot(benchmark::State& state) {
  auto& s = S();
  const auto& group = s.granted.at(state.range(0));
  const zc::Error rollBack = zc::NewError("rolled back by the benchmark");
  int64_t pairs = 0;
  for (auto _ : state) {
    auto ctx = zc::appcontext::NewAppContext(zc::Context());
    zc::Error err = s.store->DoInTx(*ctx, [&](zc::model::DBContext& tx) -> zc::Error {
      zc::store::RolePQStore roles(*s.store);
      const zc::Time t = s.store->HostNow();
      zc::model::domainroles::Policy p;
      p.UserNodeID = group.ID;
      p.UserNodePath = group.Path;
      p.DomainNodeID = s.root.ID;
      p.DomainNodePath = s.root.Path;
      p.RoleNodeID = s.role;
      p.FromTime = t;
      auto opened = zc::services::domainrole::OpenNewPolicyWithCloseExist(
          tx, roles, t, p, false,
          [&](zc::model::DBContext& c, zc::Time at, const zc::services::domainsync::VMSRolesByDomain* before,
              const zc::services::domainsync::VMSRolesByDomain* after) {
            return zc::services::domainsync::RecordVMSRolesChange(c, *s.store, at, before, after);
          });
      if (!opened) return opened.error();
      pairs = static_cast<int64_t>(opened->UserIDs.size() * opened->DomainIDs.size());
      return rollBack;
    });
    if (err != rollBack) {
      state.SkipWithError(err ? err.Message().c_str() : "committed");
      break;
    }
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_GrantOverDomainRoot)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GrantOverDomainRoot)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
