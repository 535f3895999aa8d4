/*
 * Builds complete back-end instances for the domain tests and supplies the fakes and data helpers
 * those tests lean on. One migrated database is created on first use and shared by the whole
 * process, while NewInstance wires a new set of services, queue, registry, event bus and fakes
 * over it. SetUp must have run first, because NewInstance takes the logger and the Redis client
 * from it. A test then makes users with MakeUser, turns them into domain owners with Connect, and
 * reads back what happened through recorded calls, kept queue messages, audit messages or plain
 * SQL.
 */
#include "fixture.h"

#include <random>

#include <unistd.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/service/role/neighbours.h"
#include "cloud/service/role/service.h"
#include "cloud/service/uploader/links.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/email/service.h"
#include "cloud/services/error_key.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/queue/model.h"
#include "support/pgdb.h"
#include "support/servers.h"

namespace zc::appservices::domains::testing {

using namespace std::chrono_literals;

// Keeps the order of ids, and an id given twice comes out twice; ids without connections are left
// out. The call is counted before the down check, so refused lookups show in calls too.
// IsDomainOnline goes through here and therefore adds one to the same counter.
Result<std::vector<int64_t>> FakeRegistry::FindOnlineDomainsFrom(model::DBContext&, const std::vector<int64_t>& ids) {
  ++calls;
  if (down_) return Fail(NewError("registry unreachable"));
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (int64_t id : ids) {
    if (conns_.IsExistConns(id)) out.push_back(id);
  }
  return out;
}

// An id the test has not set is missing from the result and is no error, so callers see an offline
// domain as an absent entry. Only the down switch makes this fail.
Result<model::DomainConns> FakeRegistry::ListZrpDomainConnections(model::DBContext&, const std::vector<int64_t>& ids) {
  ++calls;
  if (down_) return Fail(NewError("registry unreachable"));
  std::lock_guard lock(mu_);
  model::DomainConns out;
  for (int64_t id : ids) {
    auto it = conns_.find(id);
    if (it != conns_.end()) out.AddConns(id, it->second);
  }
  return out;
}

Result<std::map<int64_t, std::shared_ptr<model::ConnectionInfo>>> FakeRegistry::SelectConnectionForDomains(
    model::DBContext& ctx, const std::vector<int64_t>& ids, const std::vector<std::string>& caps) {
  // Going through the listing gives this call the same down behaviour and a single increment of
  // calls. The lock is released again before the selection runs on the returned copy.
  auto conns = ListZrpDomainConnections(ctx, ids);
  if (!conns) return Fail(conns.error());
  return SelectConnections(*conns, caps);
}

Error FakeRegistry::UpdateDomainFriendlyName(model::DBContext&, int64_t domainID, const std::string& name) {
  std::lock_guard lock(mu_);
  // Recorded before the outcome is decided, so SiteCalls also shows attempts that failed. Renaming
  // domain 5 to "yard" leaves "name:5:yard" even when the domain has no connections and the caller
  // gets ErrDomainNotConnected.
  site_calls_.push_back("name:" + std::to_string(domainID) + ":" + name);
  if (down_ || !conns_.IsExistConns(domainID)) return model::ErrDomainNotConnected();
  return {};
}

// Only notes the request: the connections stay in conns_, so the domain still counts as online
// afterwards. Unlike the rename, it succeeds for a domain that has no connections.
Error FakeRegistry::DisconnectDomain(model::DBContext&, int64_t domainID) {
  std::lock_guard lock(mu_);
  site_calls_.push_back("disconnect:" + std::to_string(domainID));
  if (down_) return NewError("registry unreachable");
  return {};
}

Error FakeRegistry::ChangeDomainDataLoaderState(model::DBContext&, int64_t domainID, bool enabled) {
  std::lock_guard lock(mu_);
  site_calls_.push_back("loader:" + std::to_string(domainID) + ":" + (enabled ? "1" : "0"));
  if (down_) return NewError("registry unreachable");
  return {};
}

std::vector<std::string> FakeRegistry::SiteCalls() {
  std::lock_guard lock(mu_);
  // Returned by value under the lock, so a test can walk the list while services go on recording.
  return site_calls_;
}

void FakeRegistry::Set(int64_t domainID, model::ConnsSet conns) {
  std::lock_guard lock(mu_);
  conns_.AddConns(domainID, std::move(conns));
}

// Takes mu_ itself, and std::mutex is not recursive, so a method that also needs the lock for its
// own fields has to call Note first and lock afterwards, as CreateContainers and SendDomainEmail
// do.
void OlderFakes::Note(std::string c) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
}

std::vector<std::string> OlderFakes::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<model::Attachment> OlderFakes::LastMailLines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<service::domain::ContainerParams> OlderFakes::LastContainer() {
  std::lock_guard lock(mu_);
  return container_;
}

Error OlderFakes::SynchronizeWithDomain(model::DBContext&, int64_t domainID) {
  Note("sync:" + std::to_string(domainID));
  // The call is noted whether or not it fails. An unset syncFails is an empty Error, which means
  // success; a test sets it before the call to make synchronization fail. It is read outside mu_.
  return syncFails;
}

Error OlderFakes::HandlerSentStatusDomainEvent(model::DBContext&, const model::Domain& domain,
                                               const std::string& serverName, const std::string& eventType, Time) {
  Note("status:" + std::to_string(domain.ID) + ":" + domain.Name + ":" + serverName + ":" + eventType);
  return notifyFails;
}

Error OlderFakes::SwitchDomainContainers(model::DBContext&, int64_t domainID, const std::string& status) {
  Note("switch:" + std::to_string(domainID) + ":" + status);
  return {};
}

Result<std::vector<int64_t>> OlderFakes::CreateContainers(model::DBContext&, const model::User&,
                                                          const service::domain::ContainerParams& params) {
  Note("containers:" + std::to_string(params.DomainID) + ":" + params.Name);
  std::lock_guard lock(mu_);
  // Only the latest parameters are kept, while the note in calls_ stays for each call. The answer
  // is the fixed id 7001, which a test can look for without any container row existing.
  container_ = params;
  return std::vector<int64_t>{7001};
}

Result<service::domain::ObjectsAmounts> OlderFakes::GetVMSObjectsAmount(model::DBContext&, const std::vector<int64_t>& ids,
                                                                        const std::vector<std::string>& include) {
  // Each id and each include ends with its own comma, so ids 5 and 6 with include "cameras" give
  // "amounts:5,6,:cameras,", and two empty lists give "amounts::". Tests that compare the text
  // depend on those trailing commas.
  std::string text = "amounts:";
  for (auto id : ids) text += std::to_string(id) + ",";
  text += ":";
  for (const auto& i : include) text += i + ",";
  Note(text);
  service::domain::ObjectsAmounts out;
  // Every requested id gets the same answer, one node named "node-1" with 3 cameras and 1 archive,
  // so a sum over two distinct domains is 6 cameras and 2 archives.
  for (auto id : ids) out[id]["node-1"] = service::domain::VMSObjectsAmount{.Cameras = 3, .Archives = 1};
  return out;
}

// Subject and body are dropped; the limit and recipients go into the note, and the attachments of
// the latest mail replace those of the one before. Domain 5 with limit 10 and recipients x and y
// is noted as "mail:5:10:x,y,".
Error OlderFakes::SendDomainEmail(model::DBContext&, int64_t domainID, const std::string&, const std::string&,
                                  const std::vector<std::string>& recipients, const std::vector<model::Attachment>& lines,
                                  int64_t limit) {
  std::string to;
  for (const auto& r : recipients) to += r + ",";
  Note("mail:" + std::to_string(domainID) + ":" + std::to_string(limit) + ":" + to);
  std::lock_guard lock(mu_);
  lines_ = lines;
  return {};
}

std::vector<std::vector<int64_t>> RightsEnded(const KeptQueue& q, int64_t domainID) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& m : q.On(queue::model::PolicyChangeSubject)) {
    queue::model::PolicyChangeEvent ev;
    EXPECT_FALSE(queue::model::FromJSON(m.body, ev)) << m.body;
    // The domain list must equal exactly this one id. For domain 5, a deletion naming {5} is
    // taken, while one naming {5, 6} is skipped, as is any other type of policy change.
    if (ev.Type != queue::model::PolicyDeletedType || ev.DomainIDs != std::vector<int64_t>{domainID}) continue;
    // An event without a user list still adds an empty entry, so the size of the result equals the
    // number of matching events.
    out.push_back(ev.UserIDs.value_or(std::vector<int64_t>{}));
  }
  return out;
}

// The base settings NewInstance starts from before a test's adjust function changes them. It
// returns a new value per call, so one instance's changes do not reach another.
cloud::config::Config DomainsConfig() {
  cloud::config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.App().AppType = "local";
  cfg.App().BasePath = "https://cloud.example.com";
  cfg.App().AuditMode = true;
  // 64 hex digits, the same string TheWorld hands to the store. Change both together, so that the
  // services and the store keep working with one key.
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  cfg.App().RemoteDomainsRegionsSet = {"eu", "us"};
  cfg.App().ManagedDomainsRegionsSet = {"eu-managed"};
  cfg.App().UserPermissionDomainMediaFiles = true;
  cfg.App().UserPermissionDomainManualExport = true;
  cfg.RateLimit().GetZrpConnBucketSize = 4;
  // At 0.07 tokens a second one token takes about 14 seconds to return, so a test that has used up
  // the 4 tokens of the bucket will not normally see it refill while it runs.
  cfg.RateLimit().GetZrpConnRefillBucketCountPerSec = 0.07;
  auto& a = cfg.Auth();
  a.AccessTokenSecret = "access-secret-access-secret-access-1";
  a.RefreshTokenSecret = "refresh-secret-refresh-secret-refresh";
  a.DomainTokenSecret = "domain-secret-domain-secret-domain-12";
  a.DeviceTokenSecret = "device-secret-device-secret-device-12";
  a.ShareTokenSecret = "share-secret-share-secret-share-12345";
  a.AccessTokenTTL.Value = std::chrono::hours(24);
  a.RefreshTokenTTL.Value = std::chrono::hours(24 * 30);
  return cfg;
}

namespace {

// Process-wide state behind each instance. The database is declared before the store that connects
// to it, since members are initialised in declaration order.
struct World {
  zc::testing::TempDatabase database{store::Migrations()};
  std::shared_ptr<store::Store> db;
  int64_t creators = 0;  // the group whose role holds "createOnSiteDomains"
};

World& TheWorld() {
  // A function-local static is initialised once, even when threads race for it. The object is
  // never deleted, so it stays usable until the process ends. Set-up errors abort instead of
  // failing one test, because no test here can run without the store.
  static World* w = [] {
    auto* world = new World();
    cloud::config::DbEnv env;
    env.URL = world->database.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 48;
    auto s = store::InitPostgresStore(env, std::string(64, 'a'),
                                      log::Logger(log::StandardLogger().GetSink(), log::Level::Panic));
    if (!s) {
      std::fprintf(stderr, "domains fixture: %s\n", s.error().Message().c_str());
      std::abort();
    }
    world->db = *s;
    // Locks and limits live in the shared Redis under domain ids: every test process starts its
    // ids at a point of its own.
    std::random_device rd;
    // The remainder is multiplied by 1000, so starting points lie 1000 apart: a remainder of 5
    // gives 5001 and 6 gives 6001. Processes that draw different remainders share no id until one
    // has used more than 1000 from a sequence. The largest start, just under 10 to the 15th, fits
    // a 64-bit id.
    const uint64_t start = ((static_cast<uint64_t>(rd()) << 16) ^ rd()) % 1000000000000ULL * 1000 + 1;
    // The statements depend on their order: the creators role must exist before its group looks up
    // the role id by uid. The admins group refers to a role this script does not insert, so it
    // must already be in the migrated database; an INSERT from a SELECT that finds nothing adds no
    // row and raises no error.
    const std::string sql =
        "ALTER SEQUENCE domain_id_seq RESTART WITH " + std::to_string(start) +
        "; ALTER SEQUENCE users_id_seq RESTART WITH " + std::to_string(start) +
        "; INSERT INTO global_roles (uid, name, permissions, rank) VALUES "
        "('0c0ffee0-0000-4000-8000-000000000001', 'creators', 'createOnSiteDomains=>1', 10);"
        "INSERT INTO user_groups (id, name, is_default, global_role_id) SELECT 900, 'creators', false, id FROM "
        "global_roles WHERE uid = '0c0ffee0-0000-4000-8000-000000000001';"
        "INSERT INTO user_groups (id, name, is_default, global_role_id) SELECT 901, 'admins', false, id FROM "
        "global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';";
    if (auto err = world->db->GetRunnerDB().ExecScript(sql)) {
      std::fprintf(stderr, "domains fixture: %s\n", err.Message().c_str());
      std::abort();
    }
    // The same 900 is written in the group insert above and in MakeUser, so the three have to
    // change together.
    world->creators = 900;
    return world;
  }();
  return *w;
}

}  // namespace

store::Store& DomainsTest::S() { return *TheWorld().db; }

// Runs before each test. If Redis cannot be reached, the ASSERT ends SetUp with a fatal failure
// and googletest skips the test body, so NewInstance is not reached with an unset client.
void DomainsTest::SetUp() {
  log = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic);
  redis::InitParams p;
  p.Addr = zc::testing::RedisAddr();
  auto c = redis::InitRedisClient(Context(), p);
  ASSERT_TRUE(c) << c.error().Message();
  redis = *c;
}

// Two calls within a test give two back ends that share the database and, when enabled, Redis, but
// have separate queues, registries and buses. That lets a test check what one instance sees of
// another's work.
DomainsTest::Instance DomainsTest::NewInstance(bool withRedis, std::shared_ptr<queue::Publisher> publisher,
                                               const std::function<void(cloud::config::Config&)>& adjust) {
  Instance in;
  auto cfg = DomainsConfig();
  // Has to come before the copy into shared_cfg: some services take cfg and others the shared
  // pointer, and both must carry the test's changes.
  if (adjust) adjust(cfg);
  auto shared_cfg = std::make_shared<const cloud::config::Config>(cfg);
  auto db = TheWorld().db;
  redis::ClientPtr r = withRedis ? redis : nullptr;
  in.queue = std::make_shared<KeptQueue>();
  in.registry = std::make_shared<FakeRegistry>();
  in.bus = std::make_shared<event::Bus>();
  in.events = std::make_shared<std::vector<std::string>>();
  in.events_mu = std::make_shared<std::mutex>();
  auto events = std::make_shared<event::Service>(in.bus);
  // The handler holds its own shared pointers to the list and mutex, so it stays valid if the
  // Instance is gone before the bus. A test reading events while handlers may run must hold
  // events_mu. EXPECT_FALSE passes when no error comes back.
  EXPECT_FALSE(events->SubscribeDomainDeleted([seen = in.events, mu = in.events_mu](int64_t id) {
    std::lock_guard l(*mu);
    seen->push_back("domain.deleted:" + std::to_string(id));
  }));
  EXPECT_FALSE(events->SubscribeDomainNodeDeleted([seen = in.events, mu = in.events_mu](int64_t id) {
    std::lock_guard l(*mu);
    seen->push_back("domain.node.deleted:" + std::to_string(id));
  }));
  // Static, so the metrics are set up once per process and shared by all instances, which means
  // their counts carry over from one test to the next.
  static auto registry = metrics::InitBackendMetrics();
  auto auth = services::auth::AuthService::New({.Cfg = cfg, .Logger = log, .Store = db, .Redis = r, .Metrics = registry});
  // EXPECT is used here and below because ASSERT returns without a value, which a function
  // returning an Instance does not allow.
  EXPECT_TRUE(auth) << auth.error().Message();
  in.auth = *auth;
  auto users = services::user::Service::New(
      {.Cfg = cfg,
       .Logger = std::make_shared<log::Logger>(log),
       .Store = std::make_shared<store::UserServicePQStore>(store::UserPQStore(*db), store::LdapPQStore(*db))});
  EXPECT_TRUE(users) << users.error().Message();
  auto domains = services::domain::Service::New({.Cfg = shared_cfg, .Store = db});
  EXPECT_TRUE(domains) << domains.error().Message();
  in.domains = *domains;
  auto roles = services::domainrole::Service::NewDomainRolesService({.Cfg = cfg, .Store = db});
  auto gperms = services::globalperms::Service::New({.Store = db});
  auto dperms = services::domainperms::Service::New({.Store = db, .GlobalPerms = *gperms});
  auto groles = services::globalrole::Service::New({.Store = db, .Perms = *gperms, .BuiltInRoles = {}, .AppType = "local"});
  EXPECT_TRUE(groles) << groles.error().Message();
  auto containers = services::containers::Service::New(db);
  auto ctx = Ctx();
  auto mails = services::email::Service::New(
      *ctx, {.Cfg = cfg, .Logger = log, .Store = db, .URLMap = util::URLMap{}, .Redis = r, .Queue = in.queue});
  EXPECT_TRUE(mails) << mails.error().Message();
  // Audit records go to the kept queue even when a publisher is given. A test can thus make queue
  // messages fail and still read the audit trail.
  auto audit = audit::AuditManager::New(true, in.queue, log);
  auto n = NewNeighbours(db, publisher ? publisher : in.queue, events, nullptr, nullptr);
  auto links = std::make_shared<service::uploader::Links>(db, cfg.App().BasePath, cfg.Auth().AccessTokenSecret);
  // The older layer: its role service over the store, and its domain service beside the newer one.
  {
    // The role service and its neighbours need each other. Fill puts the neighbours into the
    // parameters before the service is made, and SetRoleService closes the loop once it exists, so
    // neither call can move to the other side of NewRoleService.
    auto roleNeighbours = service::role::NewStoreNeighbours(cfg, db, publisher ? publisher : in.queue);
    service::role::Service::Params rp;
    rp.Cfg = cfg;
    rp.Store = db;
    rp.Redis = r;
    rp.BackendLog = log;
    rp.GlobalPerms = *gperms;
    rp.DomainPerms = *dperms;
    rp.Events = events;
    roleNeighbours.Fill(rp);
    auto older_roles = service::role::Service::NewRoleService(std::move(rp));
    EXPECT_TRUE(older_roles) << older_roles.error().Message();
    in.roles = *older_roles;
    roleNeighbours.SetRoleService(in.roles);
    // One object stands behind five of the interfaces below, so Calls() shows calls to different
    // neighbours in one common order.
    in.fakes = std::make_shared<OlderFakes>();
    service::domain::Neighbours others{.Sync = in.fakes,
                                       .Notifications = in.fakes,
                                       .Sites = in.fakes,
                                       .ConfigSync = in.fakes,
                                       .Mails = in.fakes,
                                       .Files = links,
                                       .Quotas = std::make_shared<service::uploader::Quotas>(db, 0),
                                       .LPR = n.LPR,
                                       .DeviceBinds = n.Devices,
                                       .Storage = n.Storage,
                                       .Containers = *containers};
    // Must come after in.roles, which it takes as a parameter, and before the application service,
    // which takes its locks from this object. Both layers also share the registry, event service,
    // audit manager and metrics, so effects of either one land in the same places.
    in.older = service::domain::Service::New({.Cfg = cfg,
                                              .Log = log,
                                              .Store = db,
                                              .Redis = r,
                                              .Roles = in.roles,
                                              .GlobalPerms = *gperms,
                                              .DomainPerms = *dperms,
                                              .GlobalRoles = *groles,
                                              .Auth = in.auth,
                                              .Users = *users,
                                              .Zrp = in.registry,
                                              .Queue = n.Queue,
                                              .Events = events,
                                              .Audit = *audit,
                                              .Metrics = registry,
                                              .Others = std::move(others)});
  }
  // Designated initialisers have to follow the declaration order of InitParams, so a new field
  // goes in at its declared position.
  InitParams p{.Cfg = shared_cfg,
               .Logger = std::make_shared<log::Logger>(log),
               .Transactor = n.Transactor,
               .AuditService = *audit,
               .InternalQueueService = n.Events,
               .QueueService = n.Queue,
               .StorageService = n.Storage,
               .Metrics = registry,
               .AuthBLService = in.auth,
               .UserBLService = *users,
               .DomainBLService = in.domains,
               .EmailBLService = *mails,
               .LPRBLService = n.LPR,
               .DeviceBLService = n.Devices,
               .ZrpBLService = in.registry,
               .GlobalRolesBLService = *groles,
               .GlobalPermsBLService = *gperms,
               .DomainPermsBLService = *dperms,
               .DomainRoleBLService = *roles,
               .DomainSyncBLService = n.DomainSync,
               .ContainerBLService = *containers,
               .UploaderBLService = std::make_shared<service::uploader::Quotas>(db, 0),
               .UploaderLinks = links,
               .Redis = r,
               .Locks = in.older->Locks()};
  auto app = AppService::New(std::move(p));
  EXPECT_TRUE(app) << app.error().Message();
  in.app = *app;
  return in;
}

// Each call carries its own audit message. The pointer is shared, so what a service writes into
// the message during a call can be read afterwards with AuditOf on the same context; use a new
// context per call to keep audit data apart.
std::shared_ptr<appcontext::AppContext> DomainsTest::Ctx() {
  auto ctx = appcontext::NewAppContext(Context(), log);
  auto msg = model::NewAuditMessage("");
  msg->IPAddress = "10.0.0.1";
  ctx->AddValueToContext(audit::kAuditKey, msg);
  return ctx;
}

std::shared_ptr<model::AuditMessage> DomainsTest::AuditOf(const std::shared_ptr<appcontext::AppContext>& ctx) const {
  const auto* m = ctx->GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>(audit::kAuditKey);
  // ValueAs yields a pointer to the stored value, null when the context has no audit entry; that
  // case comes back as a null message.
  return m ? *m : nullptr;
}

model::User DomainsTest::MakeUser(const std::string& name, bool canCreate, const std::string& phone) {
  static std::atomic<int> n{0};
  // The process id and a running counter keep addresses distinct when a test reuses a name: in
  // process 4242, "ann" gives the local parts "ann.4242.0" and then "ann.4242.1".
  const std::string email = name + "." + std::to_string(::getpid()) + "." + std::to_string(n++) + "@example.com";
  // The phone column and its value are added under the same condition, so both lists stay equally
  // long and a user without a phone keeps the column default. The values are pasted into the SQL
  // text, so name and phone must not contain a single quote. The id is cast to text because Text
  // reads a string.
  const std::string id = Text("INSERT INTO users (name, surname, password, email, zn_password, locale, create_time" +
                              std::string(phone.empty() ? "" : ", phone_number") + ") VALUES ('" + name + "', '', 'h', '" +
                              email + "', '', 'en', now()" + (phone.empty() ? "" : ", '" + phone + "'") +
                              ") RETURNING id::text");
  // The node path contains the generated id, so this can only follow the user insert. User 5001
  // gets path "1.u5001".
  Exec("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u" + id + "', '" + email + "', " + id + ")");
  if (canCreate) Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + id + ", 900)");
  auto ctx = Ctx();
  // Read back through the store so that the returned user carries what the store loads, not just
  // the values inserted above.
  auto u = store::UserPQStore(S()).GetUserByID(*ctx, std::stoll(id));
  EXPECT_TRUE(u) << u.error().Message();
  return u ? *u : model::User{};
}

// Uses the same two steps as a real site: the user obtains a code, then the domain is added with
// that code alone, no user being passed to the second call. A failed step is reported and gives an
// empty Domain, so later checks in the test may fail as a consequence.
model::Domain DomainsTest::Connect(Instance& in, const model::User& user, const std::string& name,
                                   const std::string& type) {
  auto ctx = Ctx();
  auto code = in.app->ObtainDomainAddToken(*ctx, user, "", 0);
  EXPECT_TRUE(code) << code.error().Message();
  if (!code) return {};
  // The second step runs under a new context, so its audit message is separate from the one used
  // to obtain the code.
  auto added = in.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = type, .DomainName = name});
  EXPECT_TRUE(added) << added.error().Message();
  if (!added) return {};
  auto d = S().GetActiveByID(*ctx, added->ID);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : model::Domain{};
}

void DomainsTest::Grant(const model::User& user, int64_t domainID, const std::string& rolePath) {
  cloud::config::Config cfg;
  // A role service of its own, set up with rolePath as the administrator path. The default role it
  // assigns is then the requested one, and the roles of existing instances are left unchanged.
  auto roles = services::domainrole::Service::NewDomainRolesService({.Cfg = cfg, .Store = TheWorld().db,
                                                                     .AdminRolePath = rolePath});
  ASSERT_TRUE(roles);
  auto ctx = Ctx();
  auto d = S().GetActiveByID(*ctx, domainID);
  ASSERT_TRUE(d) << d.error().Message();
  Error err = S().DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
    // Starting a minute in the past makes the policy valid at once, even if the database clock
    // runs slightly behind the clock of the test.
    auto id = (*roles)->AssignDefaultRole(tx, Time::Now() - std::chrono::minutes(1), *d, user);
    return id ? Error() : id.error();
  });
  ASSERT_FALSE(err) << err.Message();
}

// For queries giving one text value; other types need a cast to text. An error is reported with
// its SQL and gives an empty string, on which the std::stoll in Int and MakeUser throws.
std::string DomainsTest::Text(const std::string& sql) {
  auto v = S().GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << v.error().Message();
  return v ? *v : std::string();
}

// Takes several statements separated by semicolons. Nothing is rolled back after a test, so rows
// stay visible to later tests in the process; limit queries to the test's own ids.
void DomainsTest::Exec(const std::string& sql) { EXPECT_FALSE(S().GetRunnerDB().ExecScript(sql)) << sql; }

std::string DomainsTest::KeyOf(const Error& err) { return services::testing::Key(err); }
int DomainsTest::StatusOf(const Error& err) { return services::testing::Status(err); }

}  // namespace zc::appservices::domains::testing
