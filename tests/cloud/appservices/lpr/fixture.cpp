/*
 * Runs the plate-list service for tests against one database per process, which the first use
 * creates, migrates and seeds. Before a test, SetUp wires the domain, role, audit, upload and cron
 * services over that shared store and starts the application service on top; TearDown winds them
 * down in a fixed order. The queue and the bus are new for each test, but rows stay in the
 * database from one test to the next. The helpers that insert users, groups and roles therefore
 * build names from the process id and a counter, and a test should look only at rows it made
 * itself.
 */
#include "fixture.h"

#include <random>

#include <unistd.h>

#include "../../services/error_key.h"
#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/neighbours.h"
#include "cloud/config/config.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/role/neighbours.h"
#include "cloud/service/role/service.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/lpr/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "common/json/record.h"
#include "common/redis/client.h"
#include "support/pgdb.h"
#include "support/servers.h"

namespace zc::appservices::lpr::testing {

// UnmarshalInto returns an Error that is true on failure, hence EXPECT_FALSE. A body that fails to
// parse still adds an entry, so the result has as many entries as there were messages.
std::vector<std::vector<int64_t>> NeedSync(const KeptQueue& q) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& m : q.On("reroz.domain.needlprsync")) {
    model::DomainsEvent e;
    EXPECT_FALSE(json::UnmarshalInto(m.body, e)) << m.body;
    out.push_back(e.DomainIDs);
  }
  return out;
}

namespace {

struct World {
  zc::testing::TempDatabase database{store::Migrations()};
  std::shared_ptr<store::Store> db;
};

// The static initialiser runs once, on the first call, even if threads race for it. The World is
// never deleted, so the store outlives every fixture that shares it. A failed setup aborts the
// process, since no test here can run without the database.
World& TheWorld() {
  static World* w = [] {
    auto* world = new World();
    cloud::config::DbEnv env;
    env.URL = world->database.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 32;
    auto s = store::InitPostgresStore(env, std::string(64, 'a'),
                                      log::Logger(log::StandardLogger().GetSink(), log::Level::Panic));
    if (!s) {
      std::fprintf(stderr, "plates fixture: %s\n", s.error().Message().c_str());
      std::abort();
    }
    world->db = *s;
    // The import tasks live in the shared Redis under user ids: every test process starts its ids
    // at a point of its own.
    std::random_device rd;
    // The first draw is widened before the shift, or its high bits would be lost in 32-bit
    // arithmetic. The remainder is below 10^12, and multiplying by 1000 spaces possible starts a
    // thousand ids apart: a remainder of 5 gives 5001, the next one 6001. The largest start,
    // 999999999999001, is far inside a signed 64-bit id.
    const uint64_t start = ((static_cast<uint64_t>(rd()) << 16) ^ rd()) % 1000000000000ULL * 1000 + 1;
    // Group ids 910 and 911 are fixed because MakeUser puts users into them by number. The role
    // ids are generated, so each group finds its role by uid.
    const std::string sql =
        "ALTER SEQUENCE users_id_seq RESTART WITH " + std::to_string(start) +
        "; INSERT INTO global_roles (uid, name, permissions, rank) VALUES "
        "('0c0ffee0-0000-4000-8000-0000000000e1', 'plate editors', 'editLPR=>1', 10), "
        "('0c0ffee0-0000-4000-8000-0000000000e2', 'plate managers', 'manageAllLPR=>1', 11);"
        "INSERT INTO user_groups (id, name, is_default, global_role_id) SELECT 910, 'plate editors', false, id FROM "
        "global_roles WHERE uid = '0c0ffee0-0000-4000-8000-0000000000e1';"
        "INSERT INTO user_groups (id, name, is_default, global_role_id) SELECT 911, 'plate managers', false, id FROM "
        "global_roles WHERE uid = '0c0ffee0-0000-4000-8000-0000000000e2';";
    if (auto err = world->db->GetRunnerDB().ExecScript(sql)) {
      std::fprintf(stderr, "plates fixture: %s\n", err.Message().c_str());
      std::abort();
    }
    return world;
  }();
  return *w;
}

// The stored versions straight from the store, as the older synchronisation service keeps them.
class StoredVersions final : public bl::SynchronizationService {
 public:
  explicit StoredVersions(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  // A domain that has no row for this server yet is not an error: the caller gets a status with
  // just the domain id and server name filled in. Other store errors are passed on unchanged.
  Result<model::DomainLPRSyncStatus> GetLPRSyncStatus(model::DBContext& ctx, const model::Domain& domain,
                                                      const std::string& serverName) override {
    auto got = db_->GetLPRDomainStatusWithServerName(ctx, domain.ID, serverName);
    if (!got && store::IsPGNoRowsErr(got.error())) {
      return model::DomainLPRSyncStatus{.DomainID = domain.ID, .ServerName = serverName};
    }
    return got;
  }
  Error ResetLPRSyncStatus(model::DBContext& ctx, int64_t domainID) override {
    return db_->ResetLPRDomainStatus(ctx, domainID);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

}  // namespace

store::Store& PlatesTest::S() { return *TheWorld().db; }

// An ASSERT that fails returns from here at once and gtest skips the test body but still runs
// TearDown, so members set further down may still be null there.
void PlatesTest::SetUp() {
  log = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic);
  redis::InitParams rp;
  rp.Addr = zc::testing::RedisAddr();
  auto r = redis::InitRedisClient(Context(), rp);
  ASSERT_TRUE(r) << r.error().Message();
  auto db = TheWorld().db;
  queue = std::make_shared<KeptQueue>();
  bus = std::make_shared<event::Bus>();
  auto events = std::make_shared<event::Service>(bus);
  cloud::config::Config cfg;
  cfg.App().BasePath = "https://cloud.example.com";
  cfg.App().DeleteExpiredNumbersIntervalMinutes = 5;
  // This copies cfg, so a setting changed on cfg after this line would not reach the services that
  // hold shared_cfg.
  auto shared_cfg = std::make_shared<const cloud::config::Config>(cfg);
  auto gperms = services::globalperms::Service::New({.Store = db});
  ASSERT_TRUE(gperms);
  auto dperms = services::domainperms::Service::New({.Store = db, .GlobalPerms = *gperms});
  ASSERT_TRUE(dperms);
  auto roleNeighbours = service::role::NewStoreNeighbours(cfg, db, queue);
  service::role::Service::Params rolep;
  rolep.Cfg = cfg;
  rolep.Store = db;
  rolep.BackendLog = log;
  rolep.GlobalPerms = *gperms;
  rolep.DomainPerms = *dperms;
  rolep.Events = events;
  // The role service and its neighbours need each other. Fill puts the neighbours into the
  // parameters before the service is built, and SetRoleService hands them the finished service
  // afterwards, so the two calls cannot be swapped or merged.
  roleNeighbours.Fill(rolep);
  auto roles = service::role::Service::NewRoleService(std::move(rolep));
  ASSERT_TRUE(roles) << roles.error().Message();
  roleNeighbours.SetRoleService(*roles);
  auto domains = services::domain::Service::New({.Cfg = shared_cfg, .Store = db});
  ASSERT_TRUE(domains);
  auto data = services::lpr::Service::New({.Config = &cfg, .Store = db});
  ASSERT_TRUE(data);
  auto audit = audit::AuditManager::New(true, queue, log);
  ASSERT_TRUE(audit);
  // uploaderAddr and uploaderSecret are read here, so a test that needs other values must set them
  // before this SetUp runs.
  auto files = service::uploader::Service::New({.Cfg = {.BasePath = "https://cloud.example.com",
                                                        .UploaderAddress = uploaderAddr,
                                                        .SignSecret = uploaderSecret},
                                                .Store = db,
                                                .Log = log});
  ASSERT_TRUE(files) << files.error().Message();
  auto cron = cron::Service::New("plates-test", cron::NewPQStore(db), {cron::WithLogger(log)});
  ASSERT_TRUE(cron);
  ASSERT_FALSE((*cron)->Start());
  // Set only after a successful start, so TearDown never stops a cron service that did not start.
  cron_ = *cron;
  // Kept as a member so that Older can build a second service over the same neighbours. New below
  // gets a copy, which leaves these intact.
  params = InitParams{.Config = shared_cfg,
                                .Logger = std::make_shared<log::Logger>(log),
                                .Transactor = infrastructure::NewStoreTransactor(db),
                                .Cron = *cron,
                                .AuditService = *audit,
                                .InternalQueueService = events,
                                .QueueService = NewQueue(queue),
                                .LPRBLService = *data,
                                .DomainBLService = *domains,
                                .RoleBLService = *roles,
                                .GlobalPermsBLService = *gperms,
                                .DomainPermsBLService = *dperms,
                                .SyncBLService = std::make_shared<StoredVersions>(db),
                                .UploaderBLService = NewUploader(*files),
                                .Redis = *r};
  auto built = AppService::New(params);
  ASSERT_TRUE(built) << built.error().Message();
  app = *built;
  auto started = app->Start();
  ASSERT_FALSE(started) << started.Message();
}

// Only OlderLayer differs from what app was built with, so both services share the store, queue,
// cron and Redis client. A failed build gives null; a failed start is recorded but the service is
// still returned. A second call replaces older, and TearDown waits only for the one held last.
std::shared_ptr<AppService> PlatesTest::Older() {
  auto p = params;
  p.OlderLayer = true;
  auto built = AppService::New(std::move(p));
  EXPECT_TRUE(built) << built.error().Message();
  if (!built) return nullptr;
  auto started = (*built)->Start();
  EXPECT_FALSE(started) << started.Message();
  older = *built;
  return older;
}

// Imports are awaited first, while the cron service, the bus and the other services they may use
// are still running. The null checks cover a SetUp that ended early and tests that never called
// Older.
void PlatesTest::TearDown() {
  if (app) app->WaitImports();
  if (older) older->WaitImports();
  if (cron_) (void)cron_->Stop();
  // As the program does: the bus stops (its handlers end) before the services they reach go.
  if (bus) bus->Stop();
  bus.reset();
}

// Each call makes a new context with its own audit message, so calls made with separate contexts
// do not share one.
std::shared_ptr<appcontext::AppContext> PlatesTest::Ctx() {
  auto ctx = appcontext::NewAppContext(Context(), log);
  auto msg = model::NewAuditMessage("");
  msg->IPAddress = "10.0.0.1";
  ctx->AddValueToContext("audit", msg);
  return ctx;
}

std::vector<std::string> PlatesTest::Audits() const {
  std::vector<std::string> out;
  for (const auto& m : queue->On("zd.reroz.audit")) out.push_back(m.body);
  return out;
}

model::User PlatesTest::MakeUser(const std::string& name, const std::string& globalRole) {
  static std::atomic<int> n{0};
  const std::string email = name + "." + std::to_string(::getpid()) + "." + std::to_string(n++) + "@example.com";
  const std::string id = Text(
      "INSERT INTO users (name, surname, password, email, zn_password, locale, create_time) VALUES ('" + name +
      "', '', 'h', '" + email + "', '', 'en', now()) RETURNING id::text");
  Exec("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u" + id + "', '" + email + "', " + id + ")");
  if (globalRole == "edit") Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + id + ", 910)");
  if (globalRole == "all") Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + id + ", 911)");
  auto ctx = Ctx();
  // Read back through the store, so the test holds the user as the store loads it. On failure the
  // check is recorded and an empty User is returned.
  auto u = store::UserPQStore(S()).GetUserByID(*ctx, std::stoll(id));
  EXPECT_TRUE(u) << u.error().Message();
  return u ? *u : model::User{};
}

// The path's last label is unique whatever the name: in process 42 the first group under "1" is
// 1.g42x0. Passing that path back as parentPath nests the next one as 1.g42x0.g42x1.
std::pair<int64_t, std::string> PlatesTest::Group(const std::string& parentPath, const std::string& name) {
  static std::atomic<int> n{0};
  const std::string path = parentPath + ".g" + std::to_string(::getpid()) + "x" + std::to_string(n++);
  int64_t id = Int("INSERT INTO domain_nodes (path, name) VALUES ('" + path + "', '" + name + "') RETURNING id::text");
  return {id, path};
}

// The domain row is inserted first, as its id gives both the node's label and its domain_id:
// domain 7 under "1" sits at 1.d7. The node id returned second is what Grant takes, not the
// domain's own id.
std::pair<model::Domain, int64_t> PlatesTest::Domain(const model::User& owner, const std::string& parentPath,
                                                     const std::string& name) {
  const std::string id = Text("INSERT INTO domain (create_time, name, mm_size, create_user_id, type) VALUES (now(), '" +
                              name + "', 0, " + std::to_string(owner.ID) + ", 'vms/on-site') RETURNING id::text");
  int64_t node = Int("INSERT INTO domain_nodes (path, name, domain_id) VALUES ('" + parentPath + ".d" + id + "', '" +
                     name + "', " + id + ") RETURNING id::text");
  auto ctx = Ctx();
  auto d = S().GetActiveByID(*ctx, std::stoll(id));
  EXPECT_TRUE(d) << d.error().Message();
  return {d ? *d : model::Domain{}, node};
}

void PlatesTest::Grant(const model::User& user, int64_t nodeID, const std::string& perms) {
  static std::atomic<int> n{0};
  std::string hstore;
  size_t start = 0;
  // Turns "a,b" into "a"=>"", "b"=>"", the hstore text with each name as a key. Spaces are kept as
  // part of a name, so the list must be written without them. Because the test is <=, an empty
  // list or a trailing comma still adds one empty key.
  while (start <= perms.size()) {
    size_t end = perms.find(',', start);
    if (end == std::string::npos) end = perms.size();
    if (!hstore.empty()) hstore += ", ";
    hstore += "\"" + perms.substr(start, end - start) + "\"=>\"\"";
    start = end + 1;
  }
  const std::string role = "r" + std::to_string(::getpid()) + "x" + std::to_string(n++);
  int64_t roleID = Int("INSERT INTO role_nodes (path, name, permissions) VALUES ('1.1." + role + "', '" + role + "', '" +
                       hstore + "') RETURNING id::text");
  // The paths are copied from the nodes themselves, so they agree with the ids beside them.
  // from_time lies a minute back, so the policy's start has already passed when the test goes on.
  // If the user has no node or nodeID matches none, the SELECT is empty and nothing is inserted,
  // without an error.
  Exec("INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, "
       "domain_node_path) SELECT un.id, dn.id, " +
       std::to_string(roleID) + ", now() - interval '1 minute', un.path, dn.path FROM user_nodes un, domain_nodes dn "
       "WHERE un.user_id = " + std::to_string(user.ID) + " AND dn.id = " + std::to_string(nodeID));
}

int64_t PlatesTest::FileRecord(const std::string& key) {
  return Int("INSERT INTO file_info (key, uploaded_size, create_time) VALUES ('" + key +
             "', 10, now()) RETURNING id::text");
}

// A failed query is recorded and gives an empty string, on which std::stoll in Int then throws.
// The message after << is built only when the check fails, so v.error() is not reached on success.
std::string PlatesTest::Text(const std::string& sql) {
  auto v = S().GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << v.error().Message();
  return v ? *v : std::string();
}

// A failure is recorded but does not stop the test, so later steps still run without the rows this
// script should have made.
void PlatesTest::Exec(const std::string& sql) {
  auto err = S().GetRunnerDB().ExecScript(sql);
  EXPECT_FALSE(err) << sql << ": " << err.Message();
}

std::string PlatesTest::KeyOf(const Error& err) { return services::testing::Key(err); }
int PlatesTest::StatusOf(const Error& err) { return services::testing::Status(err); }

}  // namespace zc::appservices::lpr::testing
