// The paged domain list of a user through the domain application service (the page, then the
// managed fields, the role-sync flags, the rights and the tunnel state), beside the store's list
// query alone in the same run, on one server (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:32432/postgres?sslmode=disable nice build/bench/appservices_domains_bench
//
// The world: 10,000 domains (one in ten managed), each a leaf of the domain tree; 10 users, each
// with the administrator role on 1,000 of them (a policy and its direct policy per domain) and a
// pending role-sync record on every tenth. The tunnel registry is an in-process one without
// connections, so the figures are the database work and the service's own.
#include <unistd.h>

#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/appservices/domains/neighbours.h"
#include "cloud/appservices/domains/service.h"
#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/event/event.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/email/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/paging.h"
#include "common/queue/queue.h"
#include "support/pg_server.h"

namespace bench {
namespace {

namespace ad = zc::appservices::domains;

// This must equal the number of users kWorld inserts: RandomUser draws ids from 1 to this value,
// and an id above 10 would have neither a user row nor policies.
constexpr int kUsers = 10;

// Explicit ids are inserted first and setval then moves the sequences past them, so rows created
// later cannot collide. The policies join on the last digit of the ids: user 3 gets domains 3, 13,
// up to 9993, while user 10 (10 % 10 = 0) gets 10, 20, up to 10000. Those are exactly the managed
// domains, so the rows of domain_fields_values, written for the same series, all concern domains
// of user 10, and the other nine users list unmanaged domains only.
const char* kWorld = R"SQL(
INSERT INTO domain (id, create_time, name, mm_size, type)
  SELECT d, now(), 'domain ' || d, 0, CASE WHEN d % 10 = 0 THEN 'vms/managed' ELSE 'vms/on-site' END
  FROM generate_series(1, 10000) d;
SELECT setval('domain_id_seq', 20000);
INSERT INTO domain_nodes (path, name, domain_id) SELECT ('1.d' || d)::ltree, 'domain ' || d, d FROM generate_series(1, 10000) d;
INSERT INTO users (id, name, password, email, zn_password, locale)
  SELECT u, 'user ' || u, 'h', 'user' || u || '@example.com', '', 'en' FROM generate_series(1, 10) u;
SELECT setval('users_id_seq', 1000);
INSERT INTO user_nodes (path, name, user_id) SELECT ('1.u' || u)::ltree, 'user ' || u, u FROM generate_series(1, 10) u;
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  SELECT un.id, dn.id, (SELECT id FROM role_nodes WHERE path = '1'), un.path, dn.path, now() - interval '1 day'
  FROM user_nodes un JOIN domain_nodes dn ON dn.domain_id % 10 = un.user_id % 10
  WHERE un.user_id IS NOT NULL;
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
  SELECT p.id, un.user_id, dn.domain_id, p.tree_roles_id FROM policies p
  JOIN user_nodes un ON un.id = p.tree_users_id JOIN domain_nodes dn ON dn.id = p.tree_domains_id;
INSERT INTO domain_fields_values (field_id, domain_id, value)
  SELECT f.id, d, 'domain ' || d FROM domain_fields f, generate_series(10, 10000, 10) d WHERE f.name = 'name';
INSERT INTO role_sync_audit (domain_id, "time", type, "index", user_id, is_active, is_applied)
  SELECT d, now(), 'user', 0, d % 10 + (CASE WHEN d % 10 = 0 THEN 10 ELSE 0 END), true, false
  FROM generate_series(1, 10000, 10) d;
ANALYZE;
)SQL";

// Every method reports success with an empty answer and touches neither its arguments nor the
// database. The service therefore sees domains that are offline rather than a tunnel lookup that
// failed.
class NoTunnels final : public ad::bl::ZRPService {
 public:
  zc::Result<bool> IsDomainOnline(zc::model::DBContext&, int64_t) override { return false; }
  zc::Result<std::vector<int64_t>> FindOnlineDomainsFrom(zc::model::DBContext&, const std::vector<int64_t>&) override {
    return std::vector<int64_t>{};
  }
  zc::Result<zc::model::DomainConns> ListZrpDomainConnections(zc::model::DBContext&, const std::vector<int64_t>&) override {
    return zc::model::DomainConns{};
  }
  zc::Result<std::map<int64_t, std::shared_ptr<zc::model::ConnectionInfo>>> SelectConnectionForDomains(
      zc::model::DBContext&, const std::vector<int64_t>&, const std::vector<std::string>&) override {
    return std::map<int64_t, std::shared_ptr<zc::model::ConnectionInfo>>{};
  }
  // An empty Error means success here, as it does in the calls to Must below, so callers of these
  // three methods go on as if the change had been made.
  zc::Error UpdateDomainFriendlyName(zc::model::DBContext&, int64_t, const std::string&) override { return {}; }
  zc::Error DisconnectDomain(zc::model::DBContext&, int64_t) override { return {}; }
  zc::Error ChangeDomainDataLoaderState(zc::model::DBContext&, int64_t, bool) override { return {}; }
};

// Events are dropped and reported as published, so no queue server is needed and none adds to the
// timings.
class Nowhere final : public zc::queue::Publisher {
 public:
  zc::Error PublishEventJSON(const zc::Context&, std::string_view, std::string_view) override { return {}; }
};

// Members are destroyed in reverse order of declaration. With db first, the store and the
// application service release what they hold before the database object is destroyed, so keep db
// at the top.
struct Setup {
  // The process id in the name keeps two runs on one server at the same time from using the same
  // database.
  RunDatabase db{fmt::format("zc_domains_bench_{}", ::getpid())};
  std::shared_ptr<zc::store::Store> store;
  std::shared_ptr<ad::AppService> app;
  // This initialiser runs before the constructor body, which already hands the bus to the event
  // service for the neighbours.
  std::shared_ptr<zc::event::Bus> bus = std::make_shared<zc::event::Bus>();

  Setup() {
    zc::cloud::config::DbEnv env;
    env.URL = db.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 16;
    // It writes to the standard logger's sink but only from level Panic up, which keeps the cost
    // of ordinary log lines out of the measured calls.
    auto quiet = zc::log::Logger(zc::log::StandardLogger().GetSink(), zc::log::Level::Panic);
    auto s = zc::store::InitPostgresStore(env, std::string(64, 'e'), quiet);
    Must(s ? zc::Error() : s.error(), "open store");
    store = *s;
    // The script creates no tables and looks up rows it does not insert (the role node with path
    // '1', the domain field 'name'), so it can only run once the store has been opened on a
    // prepared schema.
    Must(store->GetRunnerDB().ExecScript(kWorld), "world");

    zc::cloud::config::Config cfg;
    cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
    cfg.App().UserPermissionDomainMediaFiles = true;
    cfg.App().UserPermissionDomainManualExport = true;
    cfg.Auth().DomainTokenSecret = "domain-secret-domain-secret-domain-12";
    cfg.Auth().AccessTokenSecret = "access-secret-access-secret-access-1";
    // This copies cfg. Settings have to be filled in above this line, since a later change to cfg
    // would not reach the services that hold the shared copy.
    auto shared_cfg = std::make_shared<const zc::cloud::config::Config>(cfg);
    auto publisher = std::make_shared<Nowhere>();
    auto metrics = zc::metrics::InitBackendMetrics();
    auto auth = zc::services::auth::AuthService::New({.Cfg = cfg, .Logger = quiet, .Store = store, .Metrics = metrics});
    Must(auth ? zc::Error() : auth.error(), "auth");
    auto users = zc::services::user::Service::New(
        {.Cfg = cfg,
         .Logger = std::make_shared<zc::log::Logger>(quiet),
         .Store = std::make_shared<zc::store::UserServicePQStore>(zc::store::UserPQStore(*store),
                                                                  zc::store::LdapPQStore(*store))});
    Must(users ? zc::Error() : users.error(), "users");
    // One instance serves the global roles, the domain permissions and the application service, so
    // all three answer from the same permission service over the same store.
    auto gperms = zc::services::globalperms::Service::New({.Store = store});
    auto ctx = zc::appcontext::NewAppContext(zc::Context());
    auto mails = zc::services::email::Service::New(
        *ctx, {.Cfg = cfg, .Logger = quiet, .Store = store, .URLMap = zc::util::URLMap{}, .Queue = publisher});
    Must(mails ? zc::Error() : mails.error(), "mails");
    // This supplies the remaining ports (transactor, events, queue, storage, devices and others)
    // from the same store and publisher. The tunnel port is not taken from here: NoTunnels fills
    // it below.
    auto n = ad::NewNeighbours(store, publisher, std::make_shared<zc::event::Service>(bus), nullptr, nullptr);
    // Designated initialisers must follow the order in which InitParams declares its fields, so a
    // new dependency has to be inserted at its declared place and not appended at the end.
    ad::InitParams p{
        .Cfg = shared_cfg,
        .Logger = std::make_shared<zc::log::Logger>(quiet),
        .Transactor = n.Transactor,
        .AuditService = *zc::appservices::audit::AuditManager::New(false, publisher, quiet),
        .InternalQueueService = n.Events,
        .QueueService = n.Queue,
        .StorageService = n.Storage,
        .Metrics = metrics,
        .AuthBLService = *auth,
        .UserBLService = *users,
        .DomainBLService = *zc::services::domain::Service::New({.Cfg = shared_cfg, .Store = store}),
        .EmailBLService = *mails,
        .LPRBLService = n.LPR,
        .DeviceBLService = n.Devices,
        .ZrpBLService = std::make_shared<NoTunnels>(),
        .GlobalRolesBLService = *zc::services::globalrole::Service::New({.Store = store, .Perms = *gperms}),
        .GlobalPermsBLService = *gperms,
        .DomainPermsBLService = *zc::services::domainperms::Service::New({.Store = store, .GlobalPerms = *gperms}),
        .DomainRoleBLService = *zc::services::domainrole::Service::NewDomainRolesService({.Cfg = cfg, .Store = store}),
        .DomainSyncBLService = n.DomainSync,
        .ContainerBLService = *zc::services::containers::Service::New(store),
        .UploaderBLService = std::make_shared<zc::service::uploader::Quotas>(store, 0)};
    auto built = ad::AppService::New(std::move(p));
    Must(built ? zc::Error() : built.error(), "app service");
    app = *built;
  }
};

// The world is built on the first call and then shared by both benchmarks, so they query the same
// rows. It lives until the process exits.
Setup& S() {
  static Setup s;
  return s;
}

// Only the id is set and the other fields keep their defaults. The generator is taken by
// reference, so each call advances the caller's sequence.
zc::model::User RandomUser(std::mt19937& rng) {
  zc::model::User u;
  u.ID = std::uniform_int_distribution<int64_t>(1, kUsers)(rng);
  return u;
}

// The library may enter this function several times with growing iteration counts. The generator
// starts from the same seed at each entry, so the store and the service are asked about the same
// users in the same order.
template <class F>
void ListBench(benchmark::State& state, F&& list) {
  auto ctx = zc::appcontext::NewAppContext(zc::Context());
  // The benchmark argument is the page size. Each user has policies on 1,000 domains, so 20 asks
  // for a small part of the list and 1000 is enough for all of it.
  zc::util::ListPageParamsImpl page(0, state.range(0));
  std::mt19937 rng(17);
  int64_t rows = 0, total = 0;
  for (auto _ : state) {
    auto got = list(*ctx, RandomUser(rng), page);
    if (!got) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    rows += got->Count;
    total += got->Total;
  }
  // These are means per call. For the same argument both benchmarks should show the same rows and
  // total; if they differ, the two lists did not do the same work and their times cannot be
  // compared.
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.counters["total"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}

// Anchor: the store's list query alone (the count, then the page).
void BM_StoreListDomains(benchmark::State& state) {
  ListBench(state, [](auto& ctx, const auto& u, const auto& page) { return S().store->ListDomains(ctx, {}, u, page); });
}
// Most of a call is spent waiting for the server, which the CPU time of this process would not
// show, so wall time is reported.
BENCHMARK(BM_StoreListDomains)->Arg(20)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// The same page through the service, every fill on.
void BM_ServiceListDomains(benchmark::State& state) {
  ListBench(state, [](auto& ctx, const auto& u, const auto& page) {
    return S().app->ListDomainsByUserPagedNotTx(ctx, {}, u, page, nullptr);
  });
}
BENCHMARK(BM_ServiceListDomains)->Arg(20)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

}  // namespace
}  // namespace bench
